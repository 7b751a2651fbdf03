CREATE TABLE IF NOT EXISTS `rel_sw` (
  `prod` varchar(255) NOT NULL COMMENT '产品标识',
  `rev` int NOT NULL COMMENT '版本号',
  `src` varchar(1024) NOT NULL COMMENT '文件源URL',
  `memo` text NULL COMMENT '升级说明',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`prod`, `rev`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='软件版本定义'