// The APIs of manufacturing, each registered at program start by its start-up
// function (trov/apis.cpp calls them in order).
//
//   trov::initApiMfgModelClass();              // "/api/mfg/model/class" on the process-wide table
//   trov::initApiMfgMaterial({&testRouter});
#pragma once

#include "restle/register.h"

namespace trov {

// "/api/mfg/model/class": the hardware types (api_mfg_model_class.cpp).
void initApiMfgModelClass(const restle::RouteTables& tables = {});
// "/api/mfg/material": SKUs by material-number prefix (api_mfg_material.cpp).
void initApiMfgMaterial(const restle::RouteTables& tables = {});
// "/api/mfg/bom/chk": the check of a BOM workbook (api_mfg_bom_chk.cpp).
void initApiMfgBOMChk(const restle::RouteTables& tables = {});
// "/api/mfg/annex": the download link of a stored document (api_mfg_annex.cpp).
void initApiMfgAnnex(const restle::RouteTables& tables = {});
// "/api/mfg/model": the SKUs, listed, saved and deleted (api_mfg_model.cpp).
void initApiMfgModel(const restle::RouteTables& tables = {});
// "/api/mfg/produce": the manufacturing plans (api_mfg_produce.cpp).
void initApiMfgProduce(const restle::RouteTables& tables = {});
// "/api/mfg/serial": the serial numbers of a started plan as CSV (api_mfg_serial.cpp).
void initApiMfgSerial(const restle::RouteTables& tables = {});
// "/api/mfg/stock": stock-in and assembly (api_mfg_stock.cpp).
void initApiMfgStock(const restle::RouteTables& tables = {});
// "/api/ui/produce": the product query (api_ui_produce.cpp).
void initApiProduce(const restle::RouteTables& tables = {});

}  // namespace trov
