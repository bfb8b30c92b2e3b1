import os
import sys

# The test command points WELKO_MODULE_DIR at the build directory holding welko.abi3.so;
# without it the installed module is used.
_module_dir = os.environ.get("WELKO_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)
