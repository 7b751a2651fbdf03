CREATE TABLE IF NOT EXISTS `order_item` (
  `order_id` int NOT NULL COMMENT '订单编号',
  `serial` varchar(32) NOT NULL COMMENT '设备序列号',
  `resources` varchar(128) NULL COMMENT '设备关联的资源',
  `memo` text NULL COMMENT '备注',
  `seq` int NOT NULL DEFAULT 0 COMMENT '条目序号',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`order_id`, `serial`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='订单条目表'