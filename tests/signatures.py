"""The module's functions in registration order, with their parameters."""

PARAMETERS = {
    "check_even_bet_loss": ["results"],
    "scan_n_numbers": ["casino", "table", "currency", "balance", "initial_balance", "results",
                       "scan", "last_option", "version", "just_start"],
    "get_winning_even": ["option"],
    "get_column": ["result"],
    "get_opposite_columns": ["results"],
    "get_winning_columns": ["col1", "col2"],
    "place_bet_on": ["casino", "table", "option"],
    "Zorvik_Strategy": ["casino", "table", "currency", "base_unit", "initial_balance", "goal",
                        "max_loss", "number", "to_addr", "version", "liveStats"],
    "Zorvik_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Zorvik_Percentage": ["base_unit", "initial_balance", "goal", "max_loss", "username",
                          "already_checked"],
    "Zorvik_Optimal_Base_Unit": ["casino", "table", "currency", "initial_balance", "goal",
                                 "max_loss", "username"],
}
FUNCTIONS = list(PARAMETERS)
ONE_PARAMETER = [name for name, params in PARAMETERS.items() if len(params) == 1]
SEVERAL_PARAMETERS = [name for name, params in PARAMETERS.items() if len(params) > 1]

# The other native functions of several parameters, with their modules: the
# installer's, and the exact engine's (zorvik_host/exact.py and admission.py call them).
OTHER_PARAMETERS = {
    "add_code_after_line": ("Add_strategy_Zorvik", ["file_path", "code_to_add", "target_line"]),
    "solve": ("zorvik_host._exact", ["base_unit", "balance", "goal", "max_loss", "table_limit", "max_states",
                                     "tolerance", "bets_tolerance", "bets_work_limit", "memory_budget",
                                     "progress", "threads"]),
    "half_stake_within": ("zorvik_host._exact", ["stake", "table_limit"]),
}
