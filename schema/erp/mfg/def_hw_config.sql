CREATE TABLE IF NOT EXISTS `def_hw_config` (
  `id` int NOT NULL AUTO_INCREMENT,
  `prod` varchar(32) NULL COMMENT '硬件类别',
  `part` varchar(32) NOT NULL COMMENT '部件类别',
  `pos` tinyint NOT NULL COMMENT '序列号中的位置（0~15）',
  `ver` tinyint NOT NULL COMMENT '版本控制策略：0=不控制（可选）；1=仅硬件；2=硬件+软件',
  `ext` tinyint NOT NULL DEFAULT 0 COMMENT '0=自产（控制库存）；1=外购（不控制库存）',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='硬件配置'