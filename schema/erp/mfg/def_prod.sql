CREATE TABLE IF NOT EXISTS `def_prod` (
  `code` int NOT NULL AUTO_INCREMENT COMMENT '产品代号',
  `bom_class` varchar(128) NOT NULL COMMENT 'BOM类型编码',
  `prod` varchar(32) NOT NULL COMMENT '产品类型标识',
  `name` varchar(32) NOT NULL DEFAULT '' COMMENT '产品名称',
  `mtpl` varchar(1024) NOT NULL DEFAULT '' COMMENT '型号模板',
  PRIMARY KEY (`code`),
  UNIQUE KEY `bom` (`bom_class`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='硬件产品定义'