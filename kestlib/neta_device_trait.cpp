// The properties of a device in a type-A network, as its scheduler reports them.
#include "kestlib/traits.h"

namespace kestlib {

// The text is a YAML-style list: a help line for the whole, then one item per property with its
// key and, where given, type, getter and setter. A getter may differ from its key, as app_ver does
// for appVer, so renaming one does not rename the other. Only usersn carries a setter. Keys stand
// in byte order, capitals before the underscore: lastWbRssi precedes last_tx. Being a raw literal,
// it keeps its line breaks and indentation as content, and a closing parenthesis followed by a
// double quote would end it early. The view refers to static storage and stays valid throughout
// the program.
const std::string_view NetaDeviceTrait = R"(- help: A网设备属性
- key: altitude
  type: float64
  help: 站点海拔
- key: appVer
  getter: app_ver
  help: 基站的应用版本；红外相机的视频固件版本
- key: diskCap
  type: int64
  getter: disk_capacity
  help: 相机SD卡容量（KB）
- key: diskUsed
  type: int64
  getter: disk_used
  help: 相机SD卡已用空间（KB）
- key: fileLeft
  type: int64
  help: 尚未发送的文件（照片和视频）数
- key: habitat
  getter: habitat
  help: 栖息地编号
- key: hwVer
  type: int64
  help: 硬件版本
- key: install_tx
  type: int64
  getter: install_tx
  help: 安装时间（Unix毫秒）
- key: lastNbRssi
  type: int64
  getter: nb_rssi
  help: 窄带RSSI
- key: lastNbSnr
  type: int64
  getter: nb_snr
  help: 窄带信噪比
- key: lastWbRssi
  type: int64
  getter: wb_rssi
  help: 宽带RSSI
- key: last_tx
  type: int64
  help: 最后文件传输时间（Unix毫秒）
- key: latitude
  type: float64
  help: 站点纬度
- key: longitude
  type: float64
  help: 站点经度
- key: name
  getter: name
  help: 基站名称
- key: nbCqi
  type: int64
  help: 窄带信道质量：0=好，1=可用，2=差，4=不可用
- key: nbNoise
  type: int64
  getter: nb_noise
  help: 窄带底噪
- key: online
  type: bool
  getter: online
  help: 是否在线（按最后心跳以来的时间判断）
- key: parent
  type: int64
  getter: parent
  help: 上级基站的KestID
- key: photoNum
  type: int64
  getter: photo_num
  help: 拍摄照片总数
- key: photo_up
  type: int64
  getter: photo_up
  help: 已上传照片总数
- key: photo_up24
  type: int64
  getter: photo_up24
  help: 24小时内上传照片数
- key: power
  type: int64
  getter: power
  help: 剩余电量（百分比）
- key: pttVer
  getter: ptt_ver
  help: 基站PTT版本
- key: rawType
  type: int64
  help: 设备形态：0=根基站，1=其他基站，2=相机，3=对讲机
- key: rdtVer
  getter: rdt_ver
  help: 基站RDT版本
- key: rebootCount
  type: int64
  help: 基站重启次数
- key: regNbRssi
  type: int64
  help: 注册时的窄带信号强度
- key: regNbSnr
  type: int64
  help: 注册时的窄带信噪比
- key: regWbRssi
  type: int64
  help: 注册时的宽带信号强度
- key: regWbSnr
  type: int64
  help: 注册时的宽带信噪比
- key: romVer
  getter: rom_ver
  help: 基站ROM版本
- key: rtcTime
  type: int64
  help: 实时时钟时间
- key: serial
  getter: serial
  help: 设备序列号
- key: swVer
  type: int64
  getter: sw_ver
  help: 通信固件版本
- key: type
  getter: type
  help: 设备类型：station、camera、talkie或unknown
- key: upTime
  type: int64
  help: 自启动以来的运行时间
- key: uploadChannel
  getter: upload_via
  help: 上传通道
- key: usersn
  getter: user_sn
  setter: true
  help: 用户编辑的设备编号
- key: ver
  type: int64
  help: 同swVer
- key: videoNum
  type: int64
  getter: video_num
  help: 拍摄视频总数
- key: voltage
  type: int64
  getter: voltage
  help: 电池电压
- key: wbCqi
  type: int64
  getter: wb_cqi
  help: 宽带信道质量：0=好，1=可用，2=差，4=不可用
- key: wbNoise
  type: int64
  getter: wb_noise
  help: 宽带底噪
)";

}  // namespace kestlib
