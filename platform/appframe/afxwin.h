// The framework in one include, for the programs built on it.
#pragma once

#include "platform/appframe/app.h"
#include "platform/appframe/dialog.h"
#include "platform/appframe/doc_view.h"
#include "platform/appframe/resources.h"
#include "platform/appframe/wnd.h"
