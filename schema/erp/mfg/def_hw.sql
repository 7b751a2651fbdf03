CREATE TABLE IF NOT EXISTS `def_hw` (
  `prod` varchar(32) NOT NULL COMMENT '类型标识',
  `kind` tinyint NOT NULL COMMENT '形态（0=零件/模组；1=整机）',
  `name` varchar(32) NOT NULL COMMENT '类型名称',
  `seq` int NOT NULL COMMENT '界面排序',
  PRIMARY KEY (`prod`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='硬件类型定义'