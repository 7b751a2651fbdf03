CREATE TABLE IF NOT EXISTS `oplog` (
  `id` int NOT NULL AUTO_INCREMENT,
  `operator` varchar(32) NOT NULL COMMENT '操作者ID',
  `oper` varchar(32) NOT NULL COMMENT '操作行为标识',
  `args` json NULL COMMENT '操作参数',
  `stat` int NOT NULL DEFAULT 0 COMMENT '操作结果（HTTP返回码）',
  `mesg` varchar(1024) NOT NULL DEFAULT '' COMMENT '操作结果描述',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `operator` (`operator`),
  KEY `oper` (`oper`),
  KEY `created` (`created`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='操作记录'