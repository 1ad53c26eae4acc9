// Sign-in, the session it leaves behind, and the account operations of a
// signed-in user.
#pragma once

#include "core/session/account.h"
#include "core/session/session_link.h"
#include "core/session/sign_in.h"
