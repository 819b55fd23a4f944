#pragma once
// Wrong: its folder is not in the list.
