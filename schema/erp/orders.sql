CREATE TABLE IF NOT EXISTS `orders` (
  `id` int NOT NULL AUTO_INCREMENT,
  `type` int NOT NULL DEFAULT 0 COMMENT '订单类型： 0=发货订单 1=维修订单',
  `client` varchar(64) NOT NULL COMMENT '客户（网络）标识',
  `courier` varchar(32) NOT NULL DEFAULT '' COMMENT '快递公司标识',
  `waybill` varchar(128) NOT NULL DEFAULT '' COMMENT '运单编号',
  `memo` text NULL COMMENT '备注',
  `status` tinyint NOT NULL DEFAULT 1 COMMENT '状态：0=待发货；1=发货中；2=已签收；3=已取消/退货',
  `resources` varchar(128) NOT NULL DEFAULT '' COMMENT '订单关联的资源',
  `delivered` datetime(3) DEFAULT NULL COMMENT '发货时间',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_type_status` (`type`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='设备订单表'