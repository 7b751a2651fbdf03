// The properties of a node in a type-B network.
#include "kestlib/traits.h"

namespace kestlib {

// Holds a YAML list in static storage that describes one kind of network node. The first item
// carries only a help text for the whole, and each later item gives a key, a type of string, int64
// or bool, and a help text. Five of them also name a getter, which may differ from the key:
// worktime names work_time. Three of those five, online and the two work times, are marked with a
// setter too. Keys stand in byte order, and rates are bytes per second, not bits.
const std::string_view NetbNodeTrait = R"(- help: B网节点属性
- key: ap_ver
  type: string
  help: AP版本
- key: app_ver
  type: string
  help: 应用版本
- key: dns
  type: string
  help: DNS服务器地址
- key: gateway
  type: string
  help: 网关IP地址
- key: ip
  type: string
  help: 静态IP地址
- key: ip_type
  type: int64
  help: 0=DHCP，1=静态
- key: lan_td
  type: bool
  help: LAN口是否启用
- key: mask
  type: string
  help: IP地址掩码
- key: mcu_ver
  type: string
  help: MCU版本
- key: mesh_time
  type: int64
  help: 组网以来的时间（秒）
- key: model
  type: string
  help: 设备型号
- key: node_name
  type: string
  getter: node_name
  help: 节点名称
- key: node_type
  type: int64
  help: 0=主节点，1=子节点
- key: online
  type: bool
  getter: online
  setter: true
  help: 是否在线
- key: rate_down
  type: int64
  help: 下行速率（字节/秒）
- key: rate_up
  type: int64
  help: 上行速率（字节/秒）
- key: remark
  type: string
  help: 备注
- key: runtime_id
  type: int64
  getter: runtime_id
  help: 运行标识（32位随机数）
- key: traf_down
  type: int64
  help: 本次运行的下行流量（字节）
- key: traf_up
  type: int64
  help: 本次运行的上行流量（字节）
- key: usb_dtpl
  type: bool
  help: USB小票打印机是否启用
- key: usb_dtpl_ip
  type: string
  help: USB小票打印机的IP
- key: wan
  type: int64
  help: WAN设置：0=非网关，1=有线口，2=无线口
- key: wan_wf_pwd
  type: string
  help: WAN链路的Wi-Fi密码
- key: wan_wf_ssid
  type: string
  help: WAN链路的Wi-Fi SSID
- key: wf_hs
  type: bool
  help: Wi-Fi热点是否启用
- key: wf_hs_pwd
  type: string
  help: Wi-Fi热点密码
- key: wf_hs_ssid
  type: string
  help: Wi-Fi热点SSID
- key: worktime
  type: int64
  getter: work_time
  setter: true
  help: 本次开始工作以来的工作时间（秒）
- key: worktime_sum
  type: int64
  getter: work_time_sum
  setter: true
  help: 累计工作时间（秒）
)";

}  // namespace kestlib
