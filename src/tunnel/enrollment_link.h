// The enrollment link (filled in later).
#pragma once
