// Map assembly of every mirror: the last stage of the mirror build (defmir),
// run once the records hold their uniform default maps.
#pragma once

namespace mirrors {

void assemble_maps();

}  // namespace mirrors
