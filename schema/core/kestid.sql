CREATE TABLE IF NOT EXISTS `kestid` (
  `kestid` int NOT NULL COMMENT 'KestID',
  `type` varchar(64) NOT NULL COMMENT '设备类型',
  `serial` varchar(128) NULL COMMENT '整机序列号',
  `bom` varchar(128) NULL COMMENT 'BOM编号',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`kestid`),
  UNIQUE KEY `serial` (`serial`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='KestID注册'