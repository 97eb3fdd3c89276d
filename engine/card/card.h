// The card-write protocol as the commands use it: the card noted at the start and checked before
// each step (guard), names and paths as the card takes them, one file's temporary and its
// flush, read-back and rename (writer), the groups that go in place together (batch), and the
// copy kept on the computer for a nearly full card, and the descriptors each card may keep open.
#pragma once

#include "card_file_writer.h"
#include "card_guard.h"
#include "card_names.h"
#include "card_paths.h"
#include "card_status.h"
#include "card_write_batch.h"
#include "descriptor_budget.h"
#include "held_copy.h"
