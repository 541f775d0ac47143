// Fair serving of several pages: the calls of one connection wait in that connection's
// lane and reach the main strand one at a time, each lane taking its turn behind the
// turns of the others. A page that pipelines thousands of synchronous calls then delays
// another page's call by a call or so, not by the whole burst.
#pragma once

#include <memory>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"

namespace tw::dispatch {

struct CallLane;
std::shared_ptr<CallLane> make_call_lane();

// As Dispatcher::deliver, through `lane`: the calls of one lane reach the dispatcher in the
// order they were delivered. `dispatcher` and `app` (whose main strand the turns run on)
// must outlive every call delivered.
void deliver_in_lane(Dispatcher& dispatcher, App& app, const std::shared_ptr<CallLane>& lane, CommandCall call);

}  // namespace tw::dispatch
