CREATE TABLE IF NOT EXISTS `def_fw` (
  `prod` varchar(32) NOT NULL COMMENT '固件标识',
  `name` varchar(32) NOT NULL COMMENT '固件名称',
  `seq` int NOT NULL DEFAULT 0 COMMENT '界面排序',
  PRIMARY KEY (`prod`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件定义'