"""Shows the wheel rules of the Zorvik module on a few seeded spins."""

import random

from zorvik_host.recording import install_modules


def main() -> None:
    host = install_modules()
    import Zorvik

    wheel = random.Random(7)
    results: list[int] = []
    print("spin  result  column  options that lost on the last three spins")
    for spin in range(1, 9):
        n = wheel.randint(0, 36)
        results = [n] + results
        print(f"{spin:>4}  {n:>6}  {Zorvik.get_column(n):>6}  {Zorvik.check_even_bet_loss(results)}")
    print("columns to bet after", results[0], "->", Zorvik.get_opposite_columns(results))
    Zorvik.place_bet_on("demo casino", "table 1", "high")
    print("placing a chip on 'high' asks the host for:", host.trace[-1].name)


if __name__ == "__main__":
    main()
