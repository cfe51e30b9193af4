module kova/peers

go 1.19
