CREATE TABLE IF NOT EXISTS `net_auth` (
  `ident` varchar(32) NOT NULL COMMENT '通信标识 长度32，字符集0-9a-z（不区分大小写）',
  `spec` varchar(255) NOT NULL COMMENT '授权规则（支持通配符）',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`ident`, `spec`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='客户端网络授权'