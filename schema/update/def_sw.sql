CREATE TABLE IF NOT EXISTS `def_sw` (
  `prod` varchar(32) NOT NULL COMMENT '产品标识',
  `name` varchar(32) NOT NULL COMMENT '产品名称',
  `seq` int NOT NULL DEFAULT 0 COMMENT '界面排序',
  PRIMARY KEY (`prod`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='软件产品定义'