CREATE TABLE IF NOT EXISTS `menu` (
  `url` varchar(255) NOT NULL COMMENT '路由',
  `parent` varchar(255) NOT NULL DEFAULT '' COMMENT '上级路由',
  `title` varchar(32) NOT NULL COMMENT '名称',
  `icon` varchar(64) NOT NULL DEFAULT '' COMMENT '图标名称',
  `seq` int NOT NULL DEFAULT 0 COMMENT '排序（同级）',
  `auth` bigint NOT NULL DEFAULT 0 COMMENT '权限控制（角色）',
  `tag` varchar(32) NOT NULL COMMENT '系统标识',
  PRIMARY KEY (`url`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='菜单（功能模块）定义'