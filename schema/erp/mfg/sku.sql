CREATE TABLE IF NOT EXISTS `sku` (
  `id` int NOT NULL AUTO_INCREMENT,
  `class` varchar(32) NULL COMMENT '产品类型',
  `prod_code` int NOT NULL COMMENT '产品代号',
  `material_id` varchar(16) NOT NULL COMMENT '物料编号（金蝶）',
  `bom_edition` varchar(64) NOT NULL DEFAULT '' COMMENT 'BOM版次',
  `comp` json NULL COMMENT '模组信息',
  `hw_ver` tinyint NOT NULL DEFAULT 0 COMMENT '硬件版本号（0~15）',
  `sw_ver` tinyint NOT NULL DEFAULT 0 COMMENT '软件版本号（0~15）',
  `oem` char(1) NOT NULL DEFAULT '0' COMMENT 'OEM厂商代号（A~Z，默认为0表示非OEM）',
  `memo` varchar(64) NOT NULL DEFAULT '' COMMENT '备注',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；非0=不正常',
  `creator` varchar(32) NOT NULL COMMENT '创建者ID',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `edition` (`prod_code`, `bom_edition`),
  UNIQUE KEY `material` (`material_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='库存单元（产品）定义'