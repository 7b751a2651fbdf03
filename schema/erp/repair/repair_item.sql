CREATE TABLE IF NOT EXISTS `repair_item` (
  `id` int NOT NULL AUTO_INCREMENT,
  `repair_id` int NOT NULL COMMENT '维修记录ID',
  `serial` varchar(32) NOT NULL COMMENT 'SN序列号',
  `memo` text NULL COMMENT '维修信息',
  `substitute` varchar(32) DEFAULT '' COMMENT '替换SN：为空时表示不替换，非空时表示新部件的SN',
  `report` varchar(128) DEFAULT NULL COMMENT '测试报告',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_sn` (`serial`, `repair_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='维修条目表'