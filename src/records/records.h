// The shared records: what the device keeps in its files, what it exchanges
// with the server and hands to the user interface, with their JSON forms.
#pragma once

#include "records/account.h"
#include "records/app.h"
#include "records/conversation.h"
#include "records/device_files.h"
#include "records/diagnostic.h"
#include "records/enrollment.h"
#include "records/interface.h"
#include "records/message.h"
#include "records/update.h"
