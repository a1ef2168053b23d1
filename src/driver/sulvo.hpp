// The main program: start-up, the first run of the chosen kind and the
// parameter-variation dialogue. Returns the exit status of an orderly end.
#pragma once

namespace sulvo {

int run();

}  // namespace sulvo
