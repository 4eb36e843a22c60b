local parts = {}
for _ = 1, 1000000 do parts[#parts + 1] = "ab" end
print(#table.concat(parts))
