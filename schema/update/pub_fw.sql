CREATE TABLE IF NOT EXISTS `pub_fw` (
  `id` int NOT NULL AUTO_INCREMENT,
  `rel_id` int NOT NULL COMMENT '固件版本ID',
  `hw_type` varchar(32) NOT NULL COMMENT '硬件类型',
  `netid` varchar(64) NOT NULL COMMENT '网络ID (A:...)',
  `memo` text NULL COMMENT '发布说明',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件发布控制'