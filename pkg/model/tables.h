// The registration of every table record of the data model, in the order
// of the table registry (gen/registry.h): each unit's start-up routine,
// one after another. conf::InitProcess calls it on the start-up thread,
// after InitBase; a further call changes nothing (registration is
// idempotent). It builds no descriptor: the registry builds them when it is
// first read.
//
//   model::InitBase();
//   model::RegisterTables();
//   Error err = db::CreateTables(handle, gen::MustExistTable());
#pragma once

namespace tunvex::model {

// Registers the table records of every unit, in registry order. A unit
// added to the data model adds its routine here at its place.
void RegisterTables();

}  // namespace tunvex::model
