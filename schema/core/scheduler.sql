CREATE TABLE IF NOT EXISTS `scheduler` (
  `ident` varchar(32) NOT NULL COMMENT '通信标识（长度32，字符集0-9a-z，不区分大小写）',
  `type` char(1) NOT NULL COMMENT 'A或B',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；1=禁用',
  `host` varchar(1024) NOT NULL DEFAULT '' COMMENT '公网连接地址（IP或域名）',
  `http_port` int(11) NOT NULL DEFAULT 0 COMMENT '公网HTTP连接端口',
  `tcp_port` int(11) NOT NULL DEFAULT 0 COMMENT '公网TCP连接端口',
  `biz_addr` varchar(1024) NOT NULL DEFAULT '' COMMENT '业务平台连接地址',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`ident`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='调度服务账户'