CREATE TABLE IF NOT EXISTS `repair` (
  `id` int NOT NULL AUTO_INCREMENT,
  `serial` varchar(32) NOT NULL COMMENT '设备序列号',
  `order_id` int NOT NULL COMMENT '关联的订单ID',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=待维修；1=维修完成；2=无法维修；',
  `type` tinyint NOT NULL DEFAULT 0 COMMENT '维修类型：0=整机维修；1=部件维修',
  `creator` varchar(32) NOT NULL COMMENT '创建人',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_status` (`status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='维修记录表'