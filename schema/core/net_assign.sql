CREATE TABLE IF NOT EXISTS `net_assign` (
  `ident` varchar(32) NOT NULL COMMENT '通信标识 长度32，字符集0-9a-z（不区分大小写）',
  `name` varchar(64) NOT NULL COMMENT '网络标识',
  `title` varchar(255) NOT NULL DEFAULT '' COMMENT '网络显示名称',
  `valid` tinyint NOT NULL DEFAULT '1' COMMENT '0=无效，1=有效',
  `owner` bigint DEFAULT 0 COMMENT '属主的手机号（仅针对B网）',
  `props` json NOT NULL COMMENT '网络参数',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`ident`, `name`),
  KEY `name` (`valid`, `name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='SCHEDULER网络分配'