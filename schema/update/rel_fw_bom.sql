CREATE TABLE IF NOT EXISTS `rel_fw_bom` (
  `id` int NOT NULL AUTO_INCREMENT,
  `rel_id` int NOT NULL COMMENT '固件版本ID',
  `bom` varchar(128) NOT NULL COMMENT 'BOM编号',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `apply` (`rel_id`, `bom`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='固件适用BOM'