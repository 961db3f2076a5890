#pragma once

// Names shared by the windows.
