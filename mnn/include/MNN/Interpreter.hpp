// Public interpreter API of the inference runtime.
#pragma once
