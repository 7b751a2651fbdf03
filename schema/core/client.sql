CREATE TABLE IF NOT EXISTS `client` (
  `ident` varchar(32) NOT NULL COMMENT '通信标识（长度32，字符集0-9a-z，不区分大小写）',
  `login` bigint NULL COMMENT '登录凭证（手机号）',
  `role` bigint NOT NULL DEFAULT 0 COMMENT '角色（权限位）',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；1=禁用',
  `name` varchar(32) NOT NULL COMMENT '名称',
  `password` varchar(128) NOT NULL DEFAULT '' COMMENT '密码（bcrypt）',
  `openid` varchar(32) NULL COMMENT '微信openid',
  `avatar` blob NULL COMMENT '头像',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`ident`),
  UNIQUE KEY `login` (`login`),
  UNIQUE KEY `openid` (`openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='用户账户'