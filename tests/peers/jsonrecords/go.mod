module jsonrecords

go 1.19
