CREATE TABLE IF NOT EXISTS `pub_sw` (
  `prod` varchar(255) NOT NULL COMMENT '产品标识',
  `rev` int NOT NULL COMMENT '版本号',
  `cli_id` varchar(255) NOT NULL DEFAULT '' COMMENT '发布对象ID（空表示公版）',
  `forced` tinyint NOT NULL DEFAULT 0 COMMENT '0=非强制升级；1=强制升级',
  `memo` text NULL COMMENT '发布说明',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`prod`, `rev`, `cli_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='软件发布控制'