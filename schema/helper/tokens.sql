CREATE TABLE IF NOT EXISTS `tokens` (
  `id` bigint NOT NULL COMMENT '令牌ID',
  `app` varchar(32) NOT NULL COMMENT '应用标识',
  `login` bigint NOT NULL COMMENT '用户标识（手机号）',
  `name` varchar(16) NOT NULL COMMENT '用户名',
  `valid` bigint NOT NULL COMMENT '有效截止时间戳',
  PRIMARY KEY (`id`),
  KEY `login` (`login`, `app`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='访问令牌'