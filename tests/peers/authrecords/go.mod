module kova/peers/authrecords

go 1.19
