CREATE TABLE IF NOT EXISTS `courier` (
  `id` varchar(32) NOT NULL COMMENT '快递公司标识',
  `name` varchar(32) NOT NULL COMMENT '快递公司名称',
  `seq` int NOT NULL DEFAULT 0 COMMENT '排序',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；非0=异常',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='快递公司'