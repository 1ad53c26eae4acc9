// The MLS library for cipher suite 0x0001: codec, tree math, key schedule,
// secret tree, framing, ratchet tree, TreeKEM and the group.
#pragma once

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/suite.h"
#include "mls/tree_math.h"
#include "mls/treekem.h"
