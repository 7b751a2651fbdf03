/*
 * Runs the start-up functions of the handlers one after the other on the same route tables. Each
 * call registers its handler before the next begins, and an exception from one ends the run there.
 */
#include "trov/apis.h"
#include "trov/access/apis.h"
#include "trov/devices/apis.h"
#include "trov/distribution/apis.h"
#include "trov/manufacturing/apis.h"
#include "trov/networks/apis.h"
#include "trov/orders/apis.h"

namespace trov {

// Nothing is caught or undone: if initApiVersion throws, "/api" stays registered and the handlers
// after it are missing. A new handler becomes reachable through this function only once its call
// is added here.
void registerApis(const restle::RouteTables& tables) {
  // The manifest can go first because it collects the routes when a request arrives, not now.
  // Being first, it is also where a second run on the same table fails.
  initApiManifest(tables);
  initApiVersion(tables);
  initApiLogin(tables);
  initApiToken(tables);
  initApiLogout(tables);
  initApiSetPassword(tables);
  initApiAuth(tables);
  initApiAccess(tables);
  initApiRoles(tables);
  initApiUIMenu(tables);
  initApiCfgSvr(tables);
  initApiMasterKey(tables);
  initApiMfgModelClass(tables);
  initApiMfgMaterial(tables);
  initApiMfgBOMChk(tables);
  initApiMfgAnnex(tables);
  initApiMfgModel(tables);
  initApiMfgProduce(tables);
  initApiMfgSerial(tables);
  initApiMfgStock(tables);
  initApiProduce(tables);
  initApiPlaceOrder(tables);
  initApiOrders(tables);
  initApiOrderStatus(tables);
  initApiUIStatus(tables);
  initApiRepairOrder(tables);
  initApiRepairOrders(tables);
  initApiFindSn(tables);
  initApiRepair(tables);
  initApiNets(tables);
  initApiTopology(tables);
  initApiNode(tables);
  initApiUINodeSummary(tables);
  initApiCfgCli(tables);
  initApiB2Sched(tables);
  initApiCfgNetXfer(tables);
  initApiKestID(tables);
  initApiHardWare(tables);
  initApiHardWareBt(tables);
  initApiHardWareRev(tables);
  initApiHardWareUser(tables);
  initApiHardWareVt(tables);
  initApiHwDefinition(tables);
  initApiSwDefinition(tables);
  initApiAppRelease(tables);
  initApiAppPublish(tables);
  initApiUpdSw(tables);
  initApiSendSMS(tables);
  initApiRegister(tables);
  initApiAvatar(tables);
  initApiUsers(tables);
  initApiMobLogin(tables);
  initApiWxLogin(tables);
  initApiCfgNet(tables);
  initApiSysCfg(tables);
  initApiReport(tables);
  initApiDeviceOwner(tables);
  initApiKestidBom(tables);
  initApiDevice(tables);
  initApiDevMon(tables);
  initApiRFw(tables);
  initApiPubFw(tables);
  initApiFwNet(tables);
  initApiPubFwUpgrade(tables);
}

}  // namespace trov
