// Resource and InstrumentationScope views (generated, like every record view).
#pragma once

#include "tdata/tcommon/views.gen.h"
