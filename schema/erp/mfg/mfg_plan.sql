CREATE TABLE IF NOT EXISTS `mfg_plan` (
  `id` int NOT NULL AUTO_INCREMENT,
  `sku` int NOT NULL COMMENT '库存单元ID',
  `class` varchar(32) NOT NULL COMMENT '产品类别',
  `plan` int NOT NULL COMMENT '计划生产数量',
  `batch` varchar(6) NOT NULL DEFAULT '' COMMENT '批次号',
  `model` varchar(64) NOT NULL DEFAULT '' COMMENT '序列号前缀',
  `count` int NOT NULL DEFAULT 0 COMMENT '生产计数',
  `memo` text NULL COMMENT '备注',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=待确认；1=生产中；2=生产完成',
  `creator` varchar(32) NOT NULL COMMENT '创建者ID',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `sku` (`sku`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='生产计划'