# Type stubs of the Add_strategy_Zorvik extension module. Importing it lists
# the strategy in the host page (beside the module, or in sys._MEIPASS).
import os as os
import sys as sys

code1: str
base_path: str
file_path_html: str

# Reports only by printing a line; it never raises for a bad page or path.
def add_code_after_line(file_path: object, code_to_add: object, target_line: object) -> None: ...
