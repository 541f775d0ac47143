// What a store made from nothing starts with besides the schema's own rows: set once by
// the start before the store is opened, read by the build of a new store (connection.cpp).
#pragma once

#include <functional>

namespace tw::store {

class Conn;

// `fill` writes rows whose owner sits above the store (the bridge's identity) into a store
// being made from nothing, before it is synced and put in place, so that they cost the
// first start no commit and sync of their own. It is not run for an existing store or for
// one that has to be made in place (the rows' owner then writes them at start as before),
// and a failure of it is only logged. An empty `fill` clears it.
void set_new_store_rows(std::function<void(Conn&)> fill);

}  // namespace tw::store
