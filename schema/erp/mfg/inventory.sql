CREATE TABLE IF NOT EXISTS `inventory` (
  `id` int NOT NULL AUTO_INCREMENT,
  `serial` varchar(32) NOT NULL COMMENT '产品序列号',
  `class` varchar(32) NOT NULL COMMENT '产品类别',
  `plan` int NOT NULL COMMENT '生产计划ID',
  `status` int NOT NULL DEFAULT 0 COMMENT '状态: 0=库存; 1=(部件)已使用; 2=出库; 3=报废',
  `ref` varchar(32) NOT NULL DEFAULT '' COMMENT '关联方的ID',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `sn` (`serial`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='库存'