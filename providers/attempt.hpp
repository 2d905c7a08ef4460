// Observation of every physical attempt of a provider call: a record when the
// attempt begins and one when it ends, sent without waiting to an observer's
// channel. A call is observed only when its request carries a context.
#pragma once

namespace velmar_providers::attempt {

class AttemptContext;

}  // namespace velmar_providers::attempt
