CREATE TABLE IF NOT EXISTS `rel_fw` (
  `id` int NOT NULL AUTO_INCREMENT,
  `prod` varchar(255) NOT NULL COMMENT '固件标识',
  `rev` varchar(255) NOT NULL COMMENT '版本号',
  `vtype` int NOT NULL DEFAULT 0 COMMENT '版本类型：0=OTA；1=烧录；2=SD卡',
  `src` varchar(1024) NOT NULL COMMENT '文件源URL',
  `memo` text NULL COMMENT '升级说明',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `apply` (`prod`, `rev`, `vtype`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件版本定义'