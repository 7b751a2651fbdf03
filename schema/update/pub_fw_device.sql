CREATE TABLE IF NOT EXISTS `pub_fw_device` (
  `id` int NOT NULL AUTO_INCREMENT,
  `pub_id` int NOT NULL COMMENT '固件发布ID',
  `serial` varchar(128) NULL COMMENT '设备序列号',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态: 0=待下发；1=可升级；2=待升级；3=升级中；4=升级成功；5=升级失败',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `apply` (`pub_id`, `serial`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件发布详情'