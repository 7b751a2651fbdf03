CREATE TABLE IF NOT EXISTS `records` (
  `id` int NOT NULL AUTO_INCREMENT,
  `serial` varchar(32) NOT NULL COMMENT '设备序列号',
  `operate` varchar(128) NOT NULL COMMENT '操作',
  `memo` varchar(255) NOT NULL DEFAULT '' COMMENT '备注',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_sn` (`serial`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='产品跟踪记录表'