// The calling process's id, for names of temporary files that parallel processes must not share.
#pragma once

namespace tallowcask::standin {

long process_id();

}  // namespace tallowcask::standin
