#include "driver/sulvo.hpp"

#include "toolkit/init.hpp"
#include "toolkit/textio.hpp"

namespace sulvo {

int run()
{
    {
        textio::RecordReader r("paramfiles.in");
        r.read(init::filene0, 80);
        r.read(init::filenmir, 80);
        r.read(init::filenout, 80);
    }
    init::readparam();
    init::setgrid();
    textio::fatal(" Error in the kind of simulation -> Exit");
}

}  // namespace sulvo
