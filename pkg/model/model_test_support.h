// Records of the model tests: the base records embedded at either end, and
// one field of every column encoding.
#pragma once

#include <string>

#include "pkg/model/base.h"
#include "pkg/model/secret.h"

namespace tunvex::model::testing {

struct Placed : ModelBaseRegion {
  std::string Name;
  JSONMap Labels;
  static const db::Table<Placed>& Descriptor();
};

struct Stamped : ModelBase {
  std::string Value;
  Strs Addrs;
  static const db::Table<Stamped>& Descriptor();
};

struct Encoded : ModelBase {
  JSONMap Envs;
  Map Content;
  List Args;
  DoubleList BeforeStart;
  AgentCmd Cmd;
  AgentConf Conf;
  Strs ManagerIp;
  LabelSet Labels;
  TwoArray NumaDistance;
  MapIntString NumaCpu;
  MapIntUint NumaMem;
  Array Weeks;
  JSON InParams;
  SealedJSONMap AccessInfo;
  static const db::Table<Encoded>& Descriptor();
};

}  // namespace tunvex::model::testing
